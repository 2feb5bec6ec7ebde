// Symbol visibility of the library: everything is hidden unless marked with ZANTDAEMON_API.
#ifndef ZANTDAEMON_EXPORT_H
#define ZANTDAEMON_EXPORT_H

#define ZANTDAEMON_API __attribute__((visibility("default")))

#endif  // ZANTDAEMON_EXPORT_H
