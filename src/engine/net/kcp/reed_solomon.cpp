#include "engine/net/kcp/reed_solomon.h"
