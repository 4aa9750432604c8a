#pragma once
// The unit's record fields by name, with the register each one is read
// from, so a registers file can say "return_air_temp" instead of "22".

#include <string>

struct RegisterName {
    const char* field;
    int address;
};

// The register of a record field, or 0 for a name the record lacks.
int registerOfField(const std::string& field);
// The field read from a register, or null for a register outside the record.
const char* fieldOfRegister(int address);
// Only the two air temperatures are signed; every other register is unsigned.
bool isSignedRegister(int address);
