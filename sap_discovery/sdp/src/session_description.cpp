#include "sdp/session_description.h"
