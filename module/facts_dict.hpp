#pragma once

#include <pybind11/pybind11.h>

#include "probe/hw_facts.hpp"

// One HwFacts record as a dict: the eight fields in declaration order, each
// value made before its key and stored at once, so nothing half-made is left
// behind when an allocation fails. key(name) gives each key's str: made anew
// for _kelvo, which keeps nothing between calls; the inventory's kept ones.
template <typename Key>
pybind11::dict facts_to_dict(const HwFacts& facts, Key&& key) {
    namespace py = pybind11;
    py::dict dict;
    const auto set_item = [&dict, &key](const char* name, py::object value) {
        const py::object made = py::reinterpret_borrow<py::object>(key(name));
        if (PyObject_SetItem(dict.ptr(), made.ptr(), value.ptr()) != 0) throw py::error_already_set();
    };
    set_item("ram_bytes", py::int_(facts.ram_bytes));
    set_item("physical_cores", py::int_(facts.physical_cores));
    set_item("logical_threads", py::int_(facts.logical_threads));
    set_item("gpu_kind", py::int_(facts.gpu_kind));
    set_item("vram_bytes", py::int_(facts.vram_bytes));
    set_item("has_discrete_gpu", py::bool_(facts.has_discrete_gpu));
    set_item("is_apple_silicon", py::bool_(facts.is_apple_silicon));
    set_item("is_intel_arc", py::bool_(facts.is_intel_arc));
    return dict;
}

inline pybind11::dict facts_to_dict(const HwFacts& facts) {
    return facts_to_dict(facts, [](const char* name) { return pybind11::str(name); });
}
