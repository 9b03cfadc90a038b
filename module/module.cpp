#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <tuple>

#include "classify/kelvo.hpp"
#include "probe/hw_facts.hpp"

namespace py = pybind11;

namespace {

// Value first, then key, then the store, so nothing half-made is left behind.
void set_item(py::dict& dict, const char* key, py::object value) {
    py::str name(key);
    if (PyObject_SetItem(dict.ptr(), name.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

py::dict hw_facts_dict() {
    const HwFacts facts = detect_hw_facts();  // the probe ends before any object is made
    py::dict dict;
    set_item(dict, "ram_bytes", py::int_(facts.ram_bytes));
    set_item(dict, "physical_cores", py::int_(facts.physical_cores));
    set_item(dict, "logical_threads", py::int_(facts.logical_threads));
    set_item(dict, "gpu_kind", py::int_(facts.gpu_kind));
    set_item(dict, "vram_bytes", py::int_(facts.vram_bytes));
    set_item(dict, "has_discrete_gpu", py::bool_(facts.has_discrete_gpu));
    set_item(dict, "is_apple_silicon", py::bool_(facts.is_apple_silicon));
    set_item(dict, "is_intel_arc", py::bool_(facts.is_intel_arc));
    return dict;
}

std::tuple<std::string, std::string> kelvo_with_reason() {
    Classification result = detect_kelvo();
    return {std::string(kelvo_name(result.tier)), std::move(result.reason)};
}

}  // namespace

PYBIND11_MODULE(_kelvo, m) {
    m.doc() = "Kelvo hardware classification (native extension)";
    m.def("detect_kelvo_word", &detect_kelvo_word,
          "Return the hardware classification as a single string (e.g., 'User', 'Developer').");
    m.def("detect_kelvo", &kelvo_with_reason,
          "Return a tuple of (kelvo_name, reason_string) explaining the classification.");
    m.def("detect_hw_facts", &hw_facts_dict,
          "Return a dictionary containing raw hardware facts detected on the system.");
    m.attr("__version__") = KELVO_VERSION;  // pyproject.toml's version, from CMake
}
