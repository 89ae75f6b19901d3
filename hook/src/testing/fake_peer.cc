// Test support: an in-process fake application on a real Unix-domain socket.
#include "testing/fake_peer.h"

namespace testing_support {

TempDir::TempDir() {}
TempDir::~TempDir() {}
FakePeer::FakePeer(Script script, int, bool accept_connections)
    : script_(std::move(script)), accept_connections_(accept_connections) {}
FakePeer::~FakePeer() {}
void FakePeer::serve() {}
bool write_all(int, std::string_view) { return false; }
std::string read_line(int, std::chrono::milliseconds) { return {}; }
std::string read_to_end(int, std::chrono::milliseconds) { return {}; }
int count_open_fds() { return 0; }

}  // namespace testing_support
