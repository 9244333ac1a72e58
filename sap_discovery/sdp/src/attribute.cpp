#include "sdp/attribute.h"
