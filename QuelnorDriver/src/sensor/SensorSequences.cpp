#include "QuelnorDriver/sensor/SensorSequences.h"

#include <cstdint>

namespace quelnor {

namespace {

// Row makers that keep each table at one operation per line.
RegisterOperation write(uint32_t address, uint32_t value) { return RegisterOperation(address, value); }

// Only the bits of mask take those of value; the rest keep what the register holds.
RegisterOperation maskedWrite(uint32_t address, uint32_t value, uint32_t mask) {
    return RegisterOperation(address, value, mask);
}

RegisterOperation pause(uint32_t microseconds) { return RegisterOperation(microseconds); }

} // namespace

const std::vector<RegisterOperation> IMX6X6_INIT_SEQUENCE_1 = {
    write(0x0070, 0x400008),
    write(0x006C, 0xEE47114),
    pause(500),
    write(0xA00C, 0x20400),
    pause(500),
    write(0xA010, 0x8068),
    pause(200),
    write(0x1104, 0x0),
    pause(200),
    write(0xA020, 0x50),
    pause(200),
    write(0xA004, 0xB0500),
    pause(200),
    write(0xA008, 0x2404),
    pause(200),
    write(0xA000, 0xB0500),
    write(0xB044, 0x0),
    write(0xB004, 0xA),
    write(0xB040, 0xE),
    write(0xB0C8, 0x0),
    write(0xB040, 0x6),
    write(0xB040, 0x4),
    write(0x0000, 0x4F006442),
    write(0x0000, 0xF006442),
    write(0x00B8, 0x401),
    write(0x00B8, 0x400),
    write(0xB07C, 0x0),
};

const std::vector<RegisterOperation> IMX6X6_INIT_SEQUENCE_2 = {
    write(0x001C, 0x1),
    pause(1000000),
    write(0x400004, 0x1),
    pause(500000),
    write(0x400004, 0x0),
    pause(1000000),
    write(0xB000, 0x158),
    pause(300),
    write(0xB044, 0x0),
    write(0xB004, 0xA),
    write(0xB040, 0x0),
    write(0xB0C8, 0x0),
    write(0xB040, 0x0),
    write(0xB040, 0x0),
    write(0x0000, 0x4F006442),
    write(0x0000, 0xF006442),
    write(0x00B8, 0x400),
    write(0x00B8, 0x400),
    write(0xB07C, 0x0),
    write(0xB074, 0x2),
    write(0xB078, 0xA0),
    write(0x00C0, 0x110),
    write(0x00C0, 0x210),
    write(0xB120, 0x1),
    write(0xE120, 0x0),
    write(0xB068, 0x4),
    write(0xB07C, 0x1),
    pause(10),
    write(0xB07C, 0x3),
    pause(1000),
    write(0x00B8, 0x401),
    write(0x00B8, 0x409),
    write(0x0000, 0x4F006442),
    write(0x0000, 0x4F00644A),
    write(0xB080, 0x77),
    write(0xB084, 0xF),
    write(0xB088, 0x37),
    write(0xB08C, 0x37),
    write(0xB090, 0xDF),
    write(0xB094, 0x57),
    write(0xB098, 0x37),
    write(0xB09C, 0x67),
    write(0xB0A0, 0x37),
    write(0xB0A4, 0x2F),
    write(0xB0AC, 0x28),
    write(0xB0CC, 0x1),
    write(0xB000, 0x2F8),
    write(0xB004, 0x8A),
    write(0xB01C, 0x30),
    write(0xB020, 0x2000),
    write(0xB02C, 0xFF),
    write(0xB030, 0x3E80),
    write(0xB028, 0xFA0),
    write(0xA000, 0xB0501),
    pause(200),
    write(0xA008, 0x2405),
    pause(200),
    write(0xA004, 0xB0501),
    pause(200),
    write(0xA020, 0x150),
    pause(200),
    write(0xB040, 0x7),
    write(0xB064, 0x6),
    write(0xB040, 0xF),
    pause(100),
    write(0xB004, 0x8A),
    pause(200),
    write(0xB0C8, 0x3),
    pause(200),
    write(0xB044, 0x1),
    write(0xB000, 0x2F9),
    write(0x7008, 0x1),
    write(0x7000, 0x70001),
    write(0x8000, 0x1E085),
    write(0x9008, 0x644),
    write(0x0004, 0xF0005042),
    write(0x0018, 0x200),
    write(0x1014, 0x11A1504D),
    write(0x9004, 0x0),
    pause(1000),
    write(0x9000, 0x200),
};

// Each register as the map resets it, with single_transfer set as INIT_2 writes bias_diff.
const std::vector<RegisterOperation> IMX6X6_BIAS_SEQUENCE = {
    write(0x1004, 0x13A1E800), // bias_fo
    write(0x100C, 0x13A1FF00), // bias_hpf
    write(0x1010, 0x11A16300), // bias_diff_on
    write(0x1018, 0x11A13700), // bias_diff_off
    write(0x1020, 0x13829614), // bias_refr
};

// The biases as INIT_2 and BIASES leave them; roi_ctrl and roi_win_ctrl as the ROI tool leaves them
// when it switches the ROI off (pixel reset released), and the window it starts from (the whole
// sensor); time_base_ctrl's mode fields as "STANDALONE" sets them, its enable bit left to the board's
// driver.
const std::vector<RegisterOperation> IMX6X6_MIPI_SEQUENCE = {
    write(0x1004, 0x13A1E800), // bias_fo
    write(0x100C, 0x13A1FF00), // bias_hpf
    write(0x1010, 0x11A16300), // bias_diff_on
    write(0x1014, 0x11A1504D), // bias_diff
    write(0x1018, 0x11A13700), // bias_diff_off
    write(0x1020, 0x13829614), // bias_refr
    maskedWrite(0x0004, 0x460, 0x462), // roi_ctrl: roi_td_en 0, shadow trigger, ROI mode, px_td_rstn
    write(0x0034, 0x0),                // roi_win_ctrl: no window being programmed
    write(0x0038, 0x0),                // roi_win_start_addr: 0, 0
    write(0x003C, 0x2D00500),          // roi_win_end_addr: 1280, 720
    maskedWrite(0x9008, 0x4, 0xE),     // time_base_ctrl: internal time base, external_mode 1
};

const std::vector<RegisterOperation> IMX6X6_START_SEQUENCE = {
    write(0xB000, 0x2F9),
    write(0x9028, 0x0),
    maskedWrite(0x9008, 0x645, 0x1),
    write(0x002C, 0x22C724),
    maskedWrite(0x0004, 0xF0005442, 0x400),
};

const std::vector<RegisterOperation> IMX6X6_STOP_SEQUENCE = {
    maskedWrite(0x0004, 0xF0005042, 0x400),
    write(0x002C, 0x22C324),
    write(0x9028, 0x2),
    pause(1000),
    maskedWrite(0x9008, 0x644, 0x1),
    write(0xB000, 0x2F8),
    pause(300),
};

const std::vector<RegisterOperation> GENX320_INIT_SEQUENCE = {
    write(0x1208, 0x30),
    write(0x1104, 0x1010019),
    write(0x1128, 0x1010019),
    write(0x110C, 0x1010014),
    write(0x1130, 0x1010014),
    write(0x1000, 0x310003D),
    write(0x1004, 0x310001D),
    write(0x1008, 0x101003F),
    write(0x1100, 0x3010000),
    write(0x1104, 0x1010019),
    write(0x1108, 0x1010033),
    write(0x110C, 0x1010015),
    write(0x1110, 0x1010039),
    write(0x1114, 0x309000A),
    write(0x1118, 0x3010038),
    write(0x111C, 0x3000074),
    write(0x1120, 0x10000A4),
    write(0x1208, 0x35),
    write(0xB000, 0x400A801),
    write(0x7000, 0x1),
    write(0x7044, 0x1),
    write(0x704C, 0x7D0),
    write(0xB010, 0x6),
    write(0xB014, 0x7D0),
    maskedWrite(0x9000, 0xC0, 0xC0),
    write(0x9028, 0x0),
    write(0x9008, 0x191),
    write(0x002C, 0x22C724),
    write(0x0000, 0x0),
};

const std::vector<RegisterOperation> GENX320_STOP_SEQUENCE = {
    maskedWrite(0x0000, 0x0, 0x402),
    write(0x002C, 0x22C324),
    write(0x9028, 0x2),
    pause(1000),
    write(0x9008, 0x10320),
    maskedWrite(0xB000, 0x0, 0x1),
    pause(300),
};

} // namespace quelnor
