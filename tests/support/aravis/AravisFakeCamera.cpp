// quelnor_aravis_fake_camera INTERFACE SERIAL MEMORY_FILE
//
// Runs Aravis' fake GigE Vision camera on INTERFACE (UDP 3956 of its address, in the namespace the
// program runs in). Once it answers, its whole register memory goes to MEMORY_FILE.before and "READY"
// is printed; at SIGTERM or SIGINT the memory goes to MEMORY_FILE.after, "STOPPED" is printed and the
// program ends with 0. A test compares the two files word for word.
#include <arv.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onStop(int) { stopRequested = 1; }

bool dumpMemory(ArvFakeCamera* camera, const std::string& path) {
    std::vector<char> memory(ARV_FAKE_CAMERA_MEMORY_SIZE);
    if (!arv_fake_camera_read_memory(camera, 0, static_cast<guint32>(memory.size()), memory.data())) {
        return false;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(memory.data(), static_cast<std::streamsize>(memory.size()));
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s INTERFACE SERIAL MEMORY_FILE\n", argv[0]);
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    ArvGvFakeCamera* camera = arv_gv_fake_camera_new(argv[1], argv[2]);
    if (camera == nullptr || !arv_gv_fake_camera_is_running(camera)) {
        std::fprintf(stderr, "the fake camera did not start on %s\n", argv[1]);
        return 1;
    }
    ArvFakeCamera* fake = arv_gv_fake_camera_get_fake_camera(camera);
    const std::string path = argv[3];
    if (!dumpMemory(fake, path + ".before")) {
        std::fprintf(stderr, "cannot write %s.before\n", path.c_str());
        return 1;
    }
    std::printf("READY\n");
    std::fflush(stdout);
    while (stopRequested == 0) {
        g_usleep(20000);
    }
    const bool written = dumpMemory(fake, path + ".after");
    g_object_unref(camera);
    std::printf(written ? "STOPPED\n" : "cannot write the memory\n");
    std::fflush(stdout);
    return written ? 0 : 1;
}
