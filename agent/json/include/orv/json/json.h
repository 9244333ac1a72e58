// Everything of the agent's JSON layer.
#pragma once

#include "orv/json/config.h"

#include "orv/json/allocator.h"
#include "orv/json/document.h"
#include "orv/json/writer.h"
