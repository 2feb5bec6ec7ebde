// A tiny client of the framed echo protocol: connects to a unix-domain socket, sends each argument as one
// packet (a 4-byte big-endian length, then the payload) and prints each reply on its own line.
//
//   prefork_client SOCKET_PATH TEXT...
//
// Exit status 0 when every packet came back unchanged, 1 otherwise. Every wait is bounded (5 seconds).
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <zantdaemon.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SOCKET_PATH TEXT...\n", argv[0]);
    return 2;
  }
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (strlen(argv[1]) >= sizeof address.sun_path) {
    std::fprintf(stderr, "socket path too long\n");
    return 2;
  }
  strcpy(address.sun_path, argv[1]);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct timeval limit = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    if (fd >= 0) close(fd);
    return 1;
  }
  int status = 0;
  for (int i = 2; i < argc; ++i) {
    std::string reply;
    if (!zantdaemon::io::PacketWrite(fd, argv[i]) || !zantdaemon::io::PacketRead(fd, reply)) {
      std::fprintf(stderr, "no reply to \"%s\"\n", argv[i]);
      status = 1;
      break;
    }
    std::printf("%s\n", reply.c_str());
    if (reply != argv[i]) status = 1;
  }
  close(fd);
  return status;
}
