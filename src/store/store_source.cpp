#include "store/store_source.h"
