// zantdaemon: building blocks for socket server daemons on Linux. Include this one header.
#ifndef ZANTDAEMON_H
#define ZANTDAEMON_H

#include "json/value.h"

#include "export.h"
#include "exception.h"
#include "scope_guard.h"
#include "daemon_config.h"
#include "daemon.h"
#include "io_utils.h"
#include "packet.h"
#include "sock_connect.h"
#include "runnable.h"
#include "thread.h"
#include "worker.h"
#include "worker_pool.h"
#include "pool_monitor.h"
#include "dispatcher.h"
#include "socket_daemon.h"
#include "score_board.h"
#include "spm_data.h"
#include "socket_processor.h"

#endif  // ZANTDAEMON_H
