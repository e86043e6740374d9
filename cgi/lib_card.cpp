#include "lib_card.h"
