#include "proxy/connect_handler.h"

namespace kestrune {

void ConnectHandler::setupTLS(const std::string& host, int port) {
  (void)host;
  (void)port;
  std::error_code ignored;
  socket.close(ignored);
}

}  // namespace kestrune
