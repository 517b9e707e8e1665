// Compiled (syntax only) by the boundary tests with the include directories
// of one module folder's library; PROBE_HEADER names the header it tries.
#include PROBE_HEADER
