#include "client/cmd/quarn-remote-client/start.h"

int main(int argc, char** argv) {
  return quarn::remote_client::Main(quarn::remote_client::SystemProcess(argc, argv));
}
