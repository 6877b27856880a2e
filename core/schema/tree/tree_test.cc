#include "core/schema/tree/tree.h"
