#include "engine/net/kcp/fec.h"
