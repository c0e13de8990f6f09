#include "accounts/larder_access.h"
