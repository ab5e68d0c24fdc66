// Compiled so that the build generates the source's meta-object code.
#include "app/views/main_source.h"
