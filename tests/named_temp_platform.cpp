// The platform unit as the build makes it for a system without files that
// have no name (the build leaves out that probe for this copy): the tests
// run qx-named-temp to see the temporary files made under a name instead.
#include "../lib/platform.cpp"
