// zantdaemon: building blocks for socket server daemons on Linux. Include this one header.
#ifndef ZANTDAEMON_H
#define ZANTDAEMON_H

#include "json/value.h"

// The daemon core.
#include "daemon.h"
#include "daemon_config.h"
#include "exception.h"
#include "export.h"
#include "overload.h"
#include "scope_guard.h"
#include "server_status.h"

// Socket I/O and the client.
#include "io_utils.h"
#include "packet.h"
#include "sock_connect.h"
#include "socket_activation.h"

// The worker-pool daemon.
#include "dispatcher.h"
#include "pool_monitor.h"
#include "runnable.h"
#include "socket_daemon.h"
#include "thread.h"
#include "worker.h"
#include "worker_pool.h"

// The prefork process manager.
#include "score_board.h"
#include "socket_process_manager.h"
#include "socket_processor.h"
#include "spm_data.h"

#endif  // ZANTDAEMON_H
