/*
 * Keeps two maps keyed by serial number, one of event cameras and one of fusion cameras, and
 * refreshes both each time descriptions are asked for. getCameraDescs runs updateCameras, which
 * first drops entries whose camera reports disconnected and then runs every search in a fixed
 * order. A search adds a camera object only for a serial not yet in its map, so a known camera
 * keeps its object, and whatever state it holds, across rescans. openCamera only looks in the map
 * filled by the last scan and calls init on a hit. Ethernet devices the search reports as not ours
 * go to a separate map that each Ethernet search replaces.
 */
#include "QuelnorDriver/camera/DvsCameraManager.h"

#include <utility>

#include "QuelnorBase/Logger.h"
#include "QuelnorDriver/camera/OndrikCamera.h"
#include "QuelnorDriver/camera/PropheseeEVK4.h"
#include "QuelnorDriver/camera/PropheseeEVK5.h"
#include "QuelnorDriver/camera/QuelnorTolvane.h"
#include "QuelnorDriver/camera/Zarn320Camera.h"
#include "QuelnorHal/interface/EthInterface.h"
#include "QuelnorHal/interface/UsbInterface.h"

namespace quelnor {

DvsCameraManager::DvsCameraManager() = default;

// Fusion cameras are released before event cameras; objects still held by callers through shared
// pointers outlive the manager.
DvsCameraManager::~DvsCameraManager() {
    fusionCameras.clear();
    cameras.clear();
}

// A copy holds the very same camera objects as its source, since the maps store shared pointers.
DvsCameraManager::DvsCameraManager(const DvsCameraManager& other) = default;
DvsCameraManager::DvsCameraManager(DvsCameraManager&& other) noexcept = default;
DvsCameraManager& DvsCameraManager::operator=(const DvsCameraManager& other) = default;
DvsCameraManager& DvsCameraManager::operator=(DvsCameraManager&& other) noexcept = default;

std::vector<CameraDescription> DvsCameraManager::getCameraDescs() {
    updateCameras();
    std::vector<CameraDescription> descriptions;
    // The sizes are read after the update above, so the reserve fits the descriptions appended
    // below.
    descriptions.reserve(cameras.size() + fusionCameras.size());
    for (const auto& [serial, camera] : cameras) {
        descriptions.push_back(camera->getDescription());
    }
    appendFusionDescriptions(descriptions);
    return descriptions;
}

// The count is every device the searches reported in this scan, known or new, not only the newly
// added ones.
int DvsCameraManager::updateCameras() {
    removeUnpluggedCameras();
    return static_cast<int>(findCameras());
}

std::shared_ptr<DvsCamera> DvsCameraManager::openCamera(std::string serial) {
    QN_DEBUG("Camera serial: %s", serial.c_str());
    // No scan runs here: a camera plugged in after the last getCameraDescs or updateCameras is not
    // found.
    auto it = cameras.find(serial);
    if (it == cameras.end()) {
        const auto foreign = foreignEthDevices.find(serial);
        if (foreign != foreignEthDevices.end()) {
            const CameraDescription& d = foreign->second;
            // A foreign device was seen by the last Ethernet search and is reported with its
            // maker, product, MAC and first IP address.
            QN_ERROR("Camera %s: the Ethernet device %s %s (MAC %012llx) at %s is not a camera of this SDK; not "
                     "opened",
                     serial.c_str(), d.manufacturer.c_str(), d.productName.c_str(),
                     static_cast<unsigned long long>(d.macAddress), d.ipAddresses[0].c_str());
        } else if (fusionCameras.count(serial) != 0) {
            QN_ERROR("Camera %s is a fusion camera: open it with openFusionCamera.", serial.c_str());
        } else {
            QN_ERROR("No event camera with serial number %s: the last getCameraDescs() did not find it.",
                     serial.c_str());
        }
        return nullptr;
    }
    // A failed init returns null but leaves the entry in the map, so a later open can try again.
    if (it->second->init() != 0) {
        return nullptr;
    }
    // Every open of one serial returns the same shared object.
    return it->second;
}

bool DvsCameraManager::ethCameraForceIP(CameraDescription description, uint32_t ip, uint32_t mask,
                                        uint32_t gateway) {
    return EthInterface::ethCameraForceIP(std::move(description), ip, mask, gateway);
}

void DvsCameraManager::removeUnpluggedCameras() {
    for (auto it = cameras.begin(); it != cameras.end();) {
        if (it->second->isConnected()) {
            ++it;
            continue;
        }
        QN_DEBUG("Camera %s disconnected", it->second->getDescription().serialNumber.c_str());
        // erase returns the next entry, so the loop advances only past cameras it keeps.
        it = cameras.erase(it);
    }
    removeUnpluggedFusionCameras();
}

uint64_t DvsCameraManager::findCameras() {
    // The order decides which search sees the bus and the network first.
    uint64_t found = 0;
    // A serial already in the map is never replaced by a later search; a Tolvane found over USB
    // here keeps its USB object even if the same serial also answers over Ethernet below.
    found += findCameras(CAMERA_PROPHESEE_EVK4);
    found += findCameras(CAMERA_PROPHESEE_EVK5);
    found += findCameras(CAMERA_QUELNOR_TOLVANE);
    found += findCameras(CAMERA_ONDRIK);
    found += findCameras(CAMERA_ONDRIK_PRO);
    found += findEthCameras();
    found += findCameras(CAMERA_ZARN320);
    return found;
}

// Ondrik and Ondrik Pro go to the fusion map; an unknown type finds nothing.
uint64_t DvsCameraManager::findCameras(CAMERA_TYPE type) {
    switch (type) {
    case CAMERA_PROPHESEE_EVK4:
        return findUsbCameras<PropheseeEVK4>();
    case CAMERA_PROPHESEE_EVK5:
        return findUsbCameras<PropheseeEVK5>();
    case CAMERA_QUELNOR_TOLVANE:
        return findUsbCameras<QuelnorTolvane>();
    case CAMERA_ONDRIK:
        return findUsbFusionCameras<OndrikCamera>();
    case CAMERA_ZARN320:
        return findUsbCameras<Zarn320Camera>();
    case CAMERA_ONDRIK_PRO:
        return findOndrikProCamera();
    default:
        return 0;
    }
}

template <typename T>
uint64_t DvsCameraManager::findUsbCameras() {
    // T must provide static vendorId and productId.
    std::vector<CameraDescription> found = UsbInterface::findUsbDvsCamera(T::vendorId, T::productId);
    if (found.empty()) {
        // An empty answer is asked for once more at once.
        found = UsbInterface::findUsbDvsCamera(T::vendorId, T::productId);
    }
    for (const CameraDescription& description : found) {
        // A known serial keeps its object, and a serial repeated in one answer keeps its first
        // entry.
        if (cameras.find(description.serialNumber) == cameras.end()) {
            cameras.emplace(description.serialNumber, std::make_shared<T>(description));
        }
    }
    // Two already known EVK4s still give 2 here, though nothing was added.
    return found.size();
}

uint64_t DvsCameraManager::findEthCameras() {
    std::vector<CameraDescription> notOurs;
    const std::vector<CameraDescription> found = EthInterface::findEthDvsCamera(notOurs);
    // The foreign map is replaced, not merged, so a device that stops answering drops out of it.
    foreignEthDevices.clear();
    for (const CameraDescription& description : notOurs) {
        foreignEthDevices.emplace(description.serialNumber, description);
    }
    for (const CameraDescription& description : found) {
        if (cameras.find(description.serialNumber) == cameras.end()) {
            // Every camera the Ethernet search reports is made a QuelnorTolvane, whatever its
            // description says.
            cameras.emplace(description.serialNumber, std::make_shared<QuelnorTolvane>(description));
        }
    }
    return found.size();
}

} // namespace quelnor
