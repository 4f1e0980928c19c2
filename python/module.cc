#include <Python.h>

static PyModuleDef velmo_module = {PyModuleDef_HEAD_INIT, "velmo", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_velmo(void) { return PyModule_Create(&velmo_module); }
