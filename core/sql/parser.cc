/*
 * Turns a SELECT statement into an SqlStatement in two passes. parse_sql_select first runs a
 * throwaway SqlTokenizer to the end so that any tokenizing fault is reported, then a Parser
 * tokenizes the same text again and descends the grammar. The Parser keeps one lookahead token in
 * next_: peek and peek_kind inspect it, while take, take_kind, take_keyword and expect_keyword
 * consume it. WHERE trees are built by chain through condition, and_group, primary and comparison.
 * These share depth_ for the nesting limit and params_ for numbering placeholders in text order.
 */
#include "core/sql/parser.h"

#include <string>
#include <utility>

#include "core/sql/tokenizer.h"

namespace velmo {

namespace {

using K = SqlToken::Kind;

DbError query_error(std::string message) { return DbError(QueryError{std::move(message)}); }

bool equals_ignoring_case(std::string_view word, std::string_view keyword) {
  if (word.size() != keyword.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    // Only the word is folded to lower case, so each keyword argument must already be lower case;
    // "SeLeCt" then matches "select".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != keyword[i]) return false;
  }
  return true;
}

// Recursive descent with one token of lookahead over text that tokenizes
// without fault. The descent recurses once per open parenthesis (`depth_`),
// which kSqlMaxNesting bounds.
class Parser {
 public:
  // Loads the first token so that peek() is valid before statement() runs.
  explicit Parser(std::string_view sql) : tokens_(sql) { advance(); }

  Result<SqlStatement> statement() {
    SqlStatement st;
    if (auto r = expect_keyword("select"); !r) return Err(r.error());
    if (auto r = columns(); r) st.columns = std::move(*r);
    else return Err(r.error());
    if (auto r = expect_keyword("from"); !r) return Err(r.error());
    // Keywords are not reserved, so "SELECT * FROM where" names the collection "where".
    std::optional<SqlToken> name = take();
    if (!name || name->kind != K::Ident) return Err(query_error("expected identifier"));
    st.collection = std::string(name->text);
    if (take_keyword("where")) {
      auto r = condition();
      if (!r) return Err(r.error());
      st.where = std::move(*r);
    }
    if (take_keyword("order")) {
      if (auto r = expect_keyword("by"); !r) return Err(r.error());
      auto p = path();
      if (!p) return Err(p.error());
      st.order_by = SqlOrderBy{std::move(*p), false};
      // DESC sets descending; an ASC here is consumed and changes nothing, and neither word is
      // required.
      if (take_keyword("desc")) st.order_by->descending = true;
      else take_keyword("asc");
    }
    if (take_keyword("limit")) {
      std::optional<SqlToken> t = take();
      if (t && t->kind == K::Integer) st.limit = t->value;
      else if (t && t->kind == K::Ident) return Err(query_error("LIMIT must be an integer"));
      else return Err(query_error("expected integer after LIMIT"));
    }
    // Any token left after the optional clauses is refused, for example a second LIMIT or a stray
    // ')'.
    if (peek()) return Err(query_error("trailing tokens after SQL statement"));
    st.param_count = params_;
    return st;
  }

 private:
  // The dereference relies on the text tokenizing without error, which parse_sql_select checks in
  // its first pass; at the end of the text next_ becomes empty.
  void advance() { next_ = *tokens_.next(); }

  const SqlToken* peek() const { return next_ ? &*next_ : nullptr; }

  // The next token, or none at the end; the returned copy outlives advance().
  std::optional<SqlToken> take() {
    std::optional<SqlToken> t = next_;
    if (t) advance();
    return t;
  }

  bool peek_kind(K kind) const {
    const SqlToken* t = peek();
    return t && t->kind == kind;
  }

  bool take_kind(K kind) {
    if (!peek_kind(kind)) return false;
    advance();
    return true;
  }

  // Takes the next token when it is the keyword.
  bool take_keyword(std::string_view keyword) {
    const SqlToken* t = peek();
    if (!t || t->kind != K::Ident || !equals_ignoring_case(t->text, keyword)) return false;
    advance();
    return true;
  }

  Status expect_keyword(std::string_view keyword) {
    std::optional<SqlToken> t = take();
    if (t && t->kind == K::Ident && equals_ignoring_case(t->text, keyword)) return {};
    return Err(query_error("expected keyword \"" + std::string(keyword) + "\""));
  }

  // none for *, else the listed paths.
  Result<std::optional<std::vector<FieldPath>>> columns() {
    if (take_kind(K::Star)) return std::nullopt;
    // Checked before path(), so that a missing column list gets its own message rather than
    // "expected identifier".
    if (!peek_kind(K::Ident)) return Err(query_error("expected '*' or column list after SELECT"));
    std::vector<FieldPath> paths;
    do {
      auto p = path();
      if (!p) return Err(p.error());
      paths.push_back(std::move(*p));
    } while (take_kind(K::Comma));
    return paths;
  }

  Result<FieldPath> path() {
    FieldPath p;
    do {
      std::optional<SqlToken> t = take();
      if (!t || t->kind != K::Ident) return Err(query_error("expected identifier"));
      p.segments.emplace_back(t->text);
    } while (take_kind(K::Dot));
    return p;
  }

  // A chain of `next` results joined by `word`: one result stands alone,
  // two or more become a node of `kind`.
  template <class Next>
  Result<SqlPredicate> chain(std::string_view word, SqlPredicate::Kind kind, Next next) {
    auto first = (this->*next)();
    // A failed first operand, or one with no joining keyword after it, is returned as it is, so a
    // lone operand is never wrapped. Example: "a = ? AND b = ? OR c = ?" gives Or{And{a#0, b#1},
    // c#2}, because OR chains over and_group results.
    if (!first || !take_keyword(word)) return first;
    SqlPredicate node;
    node.kind = kind;
    node.children.push_back(std::move(*first));
    do {
      auto more = (this->*next)();
      if (!more) return more;
      node.children.push_back(std::move(*more));
    } while (take_keyword(word));
    return node;
  }

  Result<SqlPredicate> condition() { return chain("or", SqlPredicate::Kind::Or, &Parser::and_group); }
  Result<SqlPredicate> and_group() { return chain("and", SqlPredicate::Kind::And, &Parser::primary); }

  Result<SqlPredicate> primary() {
    const SqlToken* t = peek();
    if (t && t->kind == K::Ident) return comparison();
    if (!t || t->kind != K::LParen) return Err(query_error("expected predicate"));
    // Checked before the '(' is consumed. With 256 parentheses already open, the next one is
    // refused, so recursion through condition() stays at most 256 levels deep.
    if (depth_ == kSqlMaxNesting) {
      return Err(query_error("SQL nesting deeper than " + std::to_string(kSqlMaxNesting) + " levels"));
    }
    advance();
    ++depth_;
    auto inner = condition();
    // Restored before the error check, so that the counter stays balanced on every path.
    --depth_;
    if (!inner) return inner;
    if (!take_kind(K::RParen)) return Err(query_error("expected ')'"));
    return inner;
  }

  Result<SqlPredicate> comparison() {
    auto p = path();
    if (!p) return Err(p.error());
    // Any token is taken as the operator, and its kind is checked only after the '?'. So "a , b"
    // reports the missing parameter, while "a , ?" reports the bad operator.
    std::optional<SqlToken> op = take();
    if (!op) return Err(query_error("expected comparison operator"));
    if (!take_kind(K::Question)) return Err(query_error("expected parameter '?'"));
    SqlPredicate node;
    // Placeholders are numbered in the order their comparisons are parsed, which is their order in
    // the text; the final count becomes param_count.
    node.param_index = params_++;
    switch (op->kind) {
      case K::Eq: node.kind = SqlPredicate::Kind::Eq; break;
      case K::Lt: node.kind = SqlPredicate::Kind::Lt; break;
      case K::Lte: node.kind = SqlPredicate::Kind::Lte; break;
      case K::Gt: node.kind = SqlPredicate::Kind::Gt; break;
      case K::Gte: node.kind = SqlPredicate::Kind::Gte; break;
      default: return Err(query_error("expected one of '=', '<', '<=', '>', '>='"));
    }
    node.path = std::move(*p);
    return node;
  }

  SqlTokenizer tokens_;
  std::optional<SqlToken> next_;
  size_t depth_ = 0;
  uint64_t params_ = 0;
};

}  // namespace

Result<SqlStatement> parse_sql_select(std::string_view sql) {
  // Tokenizing faults come before grammar faults: a first pass reports them.
  SqlTokenizer check(sql);
  for (;;) {
    auto t = check.next();
    // A tokenizing fault anywhere in the text is returned here, before any grammar check.
    if (!t) return Err(t.error());
    // An empty optional marks the end of the text.
    if (!*t) break;
  }
  // A fresh tokenizer inside the Parser starts the second pass from the beginning of the text.
  return Parser(sql).statement();
}

}  // namespace velmo
