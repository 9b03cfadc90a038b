/*
 * Builds the _kelvo extension, which exposes three functions that each run the probe and the rules
 * afresh on every call: one returns the tier word, one returns the tier name with its reason, and
 * one returns the raw facts as a dict whose str keys are made new each time.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <tuple>

#include "classify/kelvo.hpp"
#include "module/facts_dict.hpp"
#include "probe/hw_facts.hpp"

namespace py = pybind11;

namespace {

py::dict hw_facts_dict() {
    return facts_to_dict(detect_hw_facts());  // the probe ends before any object is made
}

// pybind11/stl.h turns the two std::string into a Python tuple of two str; the reason is moved out
// of the result rather than copied.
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
