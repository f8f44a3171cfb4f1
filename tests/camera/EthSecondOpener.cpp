// A second application on the host, for the camera tests: finds an Ethernet camera with the manager
// and opens it, as a new user's program would.
//   eth_second_opener SERIAL
// Prints "OPENED SERIAL" and exits 0 when the open succeeded, "NOT OPENED SERIAL" and exits 1 when
// it failed, exits 2 when no camera with that serial was listed within 20 s. The SDK's log lines go
// to the standard output as well.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "QuelnorDriver/camera/DvsCameraManager.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: eth_second_opener SERIAL\n");
        return 2;
    }
    const std::string serial = argv[1];
    quelnor::DvsCameraManager manager;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool listed = false;
    while (!listed && std::chrono::steady_clock::now() < deadline) {
        for (const auto& description : manager.getCameraDescs()) {
            listed = listed || description.serialNumber == serial;
        }
    }
    if (!listed) {
        std::printf("NOT LISTED %s\n", serial.c_str());
        return 2;
    }
    const bool opened = manager.openCamera(serial) != nullptr;
    std::printf("%s %s\n", opened ? "OPENED" : "NOT OPENED", serial.c_str());
    std::fflush(stdout);
    return opened ? 0 : 1;
}
