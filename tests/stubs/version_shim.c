/* Preloaded to make the interpreter report another version string, as
 * KELVO_SHIM_PY_VERSION says, to exercise the module's version check. */
#include <stdlib.h>

const char* Py_GetVersion(void) {
    const char* version = getenv("KELVO_SHIM_PY_VERSION");
    return version != NULL ? version : "3.11.0";
}
