/*
 * Tunes the allocator before Main can start any thread; a refusal does not stop the program.
 */
#include "client/cmd/quarn-remote-client/large_buffers.h"
#include "client/cmd/quarn-remote-client/start.h"

int main(int argc, char** argv) {
  (void)quarn::remote_client::KeepLargeBuffersMapped();
  return quarn::remote_client::Main(quarn::remote_client::SystemProcess(argc, argv));
}
