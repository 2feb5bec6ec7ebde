// zantdaemon: building blocks for socket server daemons on Linux. Include this one header.
#ifndef ZANTDAEMON_H
#define ZANTDAEMON_H

#include "json/value.h"

// The daemon core.
#include "export.h"
#include "exception.h"
#include "scope_guard.h"
#include "daemon_config.h"
#include "daemon.h"

// Socket I/O and the client.
#include "io_utils.h"
#include "packet.h"
#include "sock_connect.h"

// The worker-pool daemon.
#include "runnable.h"
#include "thread.h"
#include "worker.h"
#include "worker_pool.h"
#include "pool_monitor.h"
#include "dispatcher.h"
#include "socket_daemon.h"

// The prefork process manager.
#include "score_board.h"
#include "spm_data.h"
#include "socket_processor.h"
#include "socket_process_manager.h"

#endif  // ZANTDAEMON_H
