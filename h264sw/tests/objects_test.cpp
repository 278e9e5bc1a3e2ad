// The delivered decoder objects: one per module, each a 32-bit x86 relocatable object with no
// writable data (the decoder keeps no mutable globals).
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "sandbox_runner.h"
#include "shell_command.h"

namespace {

// Bare module names; the test adds the directory and the .o suffix to each. An object that is not
// listed here is not checked.
const char* const kModules[] = {
    "h264sw_stream",       "h264sw_vlc",          "h264sw_util",          "h264sw_seq_param_set",
    "h264sw_vui",          "h264sw_pic_param_set", "h264sw_slice_group_map", "h264sw_sei",
    "h264sw_slice_header", "h264sw_dpb",          "h264sw_neighbour",     "h264sw_storage",
    "h264sw_reconstruct",  "h264sw_inter_prediction"};

TEST(H264swObjects, EveryModuleIsA32BitRelocatableObjectWithoutWritableData) {
  for (const char* m : kModules) {
    const std::string path = vyn::test::binDir() + "/h264sw/" + m + ".o";
    std::ifstream f(path, std::ios::binary);
    ASSERT_TRUE(f) << path;
    Elf32_Ehdr h{};
    f.read(reinterpret_cast<char*>(&h), sizeof h);
    // A short or empty file would leave part of the zeroed header in place, so the full size must
    // arrive before any field is looked at.
    ASSERT_EQ(f.gcount(), static_cast<std::streamsize>(sizeof h)) << path;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.e_ident), 4), "\x7f" "ELF") << path;
    EXPECT_EQ(h.e_ident[EI_CLASS], ELFCLASS32) << path;
    EXPECT_EQ(h.e_type, ET_REL) << path;
    EXPECT_EQ(h.e_machine, EM_386) << path;
    const vyn::test::CommandResult nm = vyn::test::runCommand("nm '" + path + "'");
    // A failed nm could print no symbols, and the empty list would then pass the check below; the
    // status rules that out.
    EXPECT_EQ(nm.status, 0) << path;
    std::istringstream lines(nm.out);
    std::string writable;
    for (std::string l; std::getline(lines, l);) {
      // nm prints a one-letter type between spaces: B is zero-initialised data and D initialised
      // data, lower case for local symbols. Code (T) and read-only data (R) pass.
      if (l.find(" B ") != std::string::npos || l.find(" b ") != std::string::npos ||
          l.find(" D ") != std::string::npos || l.find(" d ") != std::string::npos)
        writable += l + "\n";
    }
    EXPECT_EQ(writable, "") << path;
  }
}

}  // namespace
