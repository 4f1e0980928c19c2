// The storage layer in one include: byte stores, image layout, appending
// and the log scans.
#ifndef VELMO_CORE_STORAGE_H_
#define VELMO_CORE_STORAGE_H_

#include "core/pager.h"
#include "core/storage/append.h"
#include "core/storage/layout.h"
#include "core/storage/scan.h"
#include "core/storage/vec_store.h"
#include "core/store.h"

#endif  // VELMO_CORE_STORAGE_H_
