#pragma once

#include <string>

#include "QuelnorHal/interface/CameraDescription.h"

namespace quelnor::viewer {

// Reads "a.b.c.d" (blanks before each number and after the last allowed), each part at most 255.
bool parseDottedQuad(const std::string& text, int& a, int& b, int& c, int& d);
// Whether `camera` is a unicast host of the subnet that the adapter at `adapter` with mask `adapterMask`
// is on: not the adapter itself, not the subnet's network or broadcast address, and the mask a real
// one (contiguous, not 0.0.0.0). The camera's own mask plays no part: a camera that reports a wrong
// mask must not make any address pass. False when an address cannot be read.
bool isHostOfAdapterSubnet(const std::string& camera, const std::string& adapter, const std::string& adapterMask);
// The mask of the local adapter that holds `adapterIp` ("" when no adapter of this host holds it).
std::string adapterMaskOf(const std::string& adapterIp);
// Whether the camera's address lies in the subnet of the adapter it was found on, judged by that
// adapter's own address and mask.
bool isInLocalSubnet(const CameraDescription& description);

} // namespace quelnor::viewer
