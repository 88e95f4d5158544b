#include "engine/net/kcp/kcp_conn.h"
