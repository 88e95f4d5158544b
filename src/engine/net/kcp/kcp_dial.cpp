#include "engine/net/kcp/kcp_dial.h"
