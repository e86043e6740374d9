#include "lib_queue.h"
