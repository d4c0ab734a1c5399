// The extension module _halvo.
#include <Python.h>

#include "module/install.hpp"
#include "module/consoles.hpp"
#include "module/errors.hpp"
#include "module/filesystems.hpp"
#include "module/images.hpp"
#include "py/module.hpp"

namespace {

// Registers the error classes first, then the image, file-system, console and install parts, each
// adding its own types and functions to the same module.
void register_all(PyObject* module) {
    halvo::module::error::register_in(module);
    halvo::module::image::register_in(module);
    halvo::module::fs::register_in(module);
    halvo::module::console::register_in(module);
    halvo::module::install::register_in(module);
}

// The Py_mod_exec hook returns whatever exec_module returns for register_all run on the new module
// object.
int exec_halvo(PyObject* module) { return halvo::py::exec_module(module, &register_all); }

// The slot list ends with the {0, nullptr} entry that multi-phase initialisation requires as its
// end marker.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_halvo)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_halvo", "Every class, exception and constant, added to the module.", 0, nullptr,
    kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

// PyModuleDef_Init returns the definition rather than a module, so Python makes the module itself
// and then runs the exec slot on it.
PyMODINIT_FUNC PyInit__halvo() { return PyModuleDef_Init(&kModule); }
