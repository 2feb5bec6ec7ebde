// Trace messages of the prefork manager and its children: LOG_INFO in the plain "file:line text" form,
// written only while SPMDebugger::debug is on. Pass only the message text, e.g.
// ZD_LOG_TRACE("child %d start accept", getpid()).
#ifndef ZANTDAEMON_INTERNAL_SPM_LOG_H
#define ZANTDAEMON_INTERNAL_SPM_LOG_H

#include "core/log.h"
#include "score_board.h"

#define ZD_LOG_TRACE(fmt, ...)                                                        \
  do {                                                                                \
    if (::zantdaemon::SPMDebugger::debug) ZD_LOG_PLAIN(LOG_INFO, fmt, ##__VA_ARGS__); \
  } while (0)

#endif  // ZANTDAEMON_INTERNAL_SPM_LOG_H
