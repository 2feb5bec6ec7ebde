// Sends packets to a daemon's unix socket with DomainSockConnection and prints each reply.
//
//   echo_client <socket path> <message>...
//
// One connection for all messages: each message goes out as one packet, and the reply packet is printed
// on its own line. Exits with 1 when the connection or an exchange fails.
#include <cstdio>
#include <string>

#include <zantdaemon.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <socket path> <message>...\n", argv[0]);
    return 2;
  }
  zantdaemon::DomainSockConnection connection(argv[1]);
  if (!connection.Connect(5)) {
    std::fprintf(stderr, "cannot connect to %s\n", argv[1]);
    return 1;
  }
  for (int i = 2; i < argc; ++i) {
    std::string reply;
    if (!connection.Send(argv[i]) || !connection.Recv(reply)) {
      std::fprintf(stderr, "exchange of \"%s\" failed\n", argv[i]);
      return 1;
    }
    std::printf("sent \"%s\", reply \"%s\"\n", argv[i], reply.c_str());
  }
  return 0;
}
