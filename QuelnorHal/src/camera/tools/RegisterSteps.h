#pragma once

#include <cstdint>
#include <string>

#include "QuelnorHal/register/RegisterController.h"

namespace quelnor {

// The register accesses of one tool operation, made in order until one fails: every later step is
// skipped, so nothing is written after an access the device did not answer. The controller logs
// the failed access by register name.
class RegisterSteps {
public:
    explicit RegisterSteps(RegisterController& controller) : controller(controller) {}

    // A read-modify-write of one field.
    RegisterSteps& field(const std::string& reg, const std::string& name, uint32_t value) {
        if (ok) {
            issuedWrite = true;
            ok = controller.tryWriteRegisterField(reg, name, value);
        }
        return *this;
    }

    // A write of the whole register.
    RegisterSteps& whole(const std::string& reg, uint32_t value) {
        if (ok) {
            issuedWrite = true;
            ok = controller.tryWriteRegister(reg, value);
        }
        return *this;
    }

    // value is set only when the read went through.
    RegisterSteps& read(const std::string& reg, const std::string& name, uint32_t& value) {
        if (ok) {
            ok = controller.tryReadRegisterField(reg, name, value);
        }
        return *this;
    }

    // Every step so far went through.
    bool succeeded() const { return ok; }
    // A write was sent: once a step failed, the sensor may hold part of what the operation meant to
    // write (a write whose acknowledgement was lost may have landed too).
    bool wroteAny() const { return issuedWrite; }

private:
    RegisterController& controller;
    bool ok = true;
    bool issuedWrite = false;
};

} // namespace quelnor
