// The device helpers of the CGI support library in one include: message
// queues, card listing and space, process lookup and validators.
#pragma once

#include "lib_card.h"
#include "lib_proc.h"
#include "lib_queue.h"
#include "lib_validate.h"
