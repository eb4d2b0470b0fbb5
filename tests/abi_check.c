/* Compiles the client ABI header as C: its layout asserts run here. */
#include "zsvdriver.h"
