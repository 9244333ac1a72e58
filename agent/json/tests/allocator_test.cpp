#include "orv/json/json.h"
#include <gtest/gtest.h>
