#include "config/modifier.h"
