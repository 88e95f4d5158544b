#include "engine/net/kcp/kcp_listener.h"
