// The registers file: keys by number or field name, signed temperatures,
// and a message naming the file and the key for everything wrong.

#include "sim/RegisterNames.h"
#include "sim/RegistersFile.h"
#include "sim/Simulator.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

using Registers = std::map<int, unsigned short>;

// Returns the parse error message, or "(accepted)" when parseRegisters throws nothing.
std::string errorOf(const std::string& text)
{
    try {
        parseRegisters(text, "site.json");
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(accepted)";
}

// A file in /tmp removed with the object.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& text)
    {
        // mkstemp replaces the XXXXXX in place. The file is then rewritten by path through a
        // temporary ofstream, which closes at the end of that statement, before the descriptor is
        // closed.
        char name[] = "/tmp/quorlax-sim-registers-XXXXXX";
        const int descriptor = mkstemp(name);
        path_ = name;
        std::ofstream(path_) << text;
        ::close(descriptor);
    }
    ~TemporaryFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(RegistersFile, TakesRegisterNumbersAndFieldNames)
{
    // Numbers and field names mix in one object. "5" is accepted by number even though register 5
    // has no field name, and 65535 is the largest value allowed.
    const Registers expected = {{1, 240}, {2, 55}, {5, 7}, {13, 85}, {65, 65535}};
    EXPECT_EQ(parseRegisters(R"({"1": 240, "set_humidity": 55, "5": 7,
                                 "unit_power_setting": 85, "heater_runtime": 65535})",
                             "site.json"),
              expected);
    EXPECT_TRUE(parseRegisters("{}", "site.json").empty());
}

TEST(RegistersFile, SignedTemperaturesTakeNegativeValuesAsTwosComplement)
{
    // Signed registers 22 and 24 store negatives as two's complement, for example -1 as 0xFFFF and
    // -32768 as 0x8000.
    const Registers expected = {{22, 0xFFFF}, {24, 0x8000}, {23, 0}};
    EXPECT_EQ(parseRegisters(R"({"return_air_temp": -1, "24": -32768, "23": 0})", "site.json"),
              expected);
    // 2.0 counts as a whole number, while 23.5 is refused further down.
    EXPECT_EQ(parseRegisters(R"({"22": 32767, "supply_air_temp": 2.0})", "site.json"),
              (Registers{{22, 32767}, {24, 2}}));
}

TEST(RegistersFile, EveryFieldOfTheRecordHasItsRegister)
{
    struct Field {
        const char* name;
        int address;
    };
    // The first, the last, the signed ones and the two run-time registers in their unusual order.
    for (const Field field : {Field{"set_temperature", 1}, Field{"return_air_temp", 22},
                              Field{"supply_air_temp", 24}, Field{"comm_heartbeat", 45},
                              Field{"humidifier_runtime", 64}, Field{"heater_runtime", 65}}) {
        EXPECT_EQ(registerOfField(field.name), field.address) << field.name;
        EXPECT_STREQ(fieldOfRegister(field.address), field.name);
    }
    int fields = 0;
    // Every named register must map back to its own number; 41 of the 65 registers have names.
    for (int address = 1; address <= 65; ++address) {
        if (fieldOfRegister(address) != nullptr) {
            ++fields;
            EXPECT_EQ(registerOfField(fieldOfRegister(address)), address);
        }
    }
    EXPECT_EQ(fields, 41);  // the record's 41 register fields
    // data_id is a field of the record but not a register, so it gives 0.
    EXPECT_EQ(registerOfField("data_id"), 0);
    EXPECT_EQ(fieldOfRegister(5), nullptr);
}

TEST(RegistersFile, ErrorsNameTheFileTheKeyAndWhatIsWrong)
{
    struct Case {
        std::string text;
        const char* message;
    };
    // Each message is a prefix of the full error. The same register given by number and by name
    // gets its own message, while a literally repeated key is already refused by the JSON reader.
    // 40000 fits 16 bits but is outside the signed range of register 24.
    const Case cases[] = {
        {R"({"return_air_temp": 251,})", "site.json: not valid JSON: Line 1, Column 25: Missing '}' or object member name"},
        {"", "site.json: not valid JSON: Line 1, Column 1"},
        {"[1, 2]", "site.json: must hold one JSON object"},
        {R"({"return_air_tmp": 251})",
         "site.json: key \"return_air_tmp\": neither a register number nor a field of the unit record"},
        {R"({"0": 1})", "site.json: key \"0\": register 0 is outside the unit's registers 1 to 65"},
        {R"({"66": 1})", "site.json: key \"66\": register 66 is outside the unit's registers 1 to 65"},
        {R"({"-3": 1})", "site.json: key \"-3\": neither a register number"},
        {R"({"set_temperature": -1})", "site.json: key \"set_temperature\": value -1 is outside 0 to 65535"},
        {R"({"13": 65536})", "site.json: key \"13\": value 65536 is outside 0 to 65535"},
        {R"({"return_air_temp": -32769})",
         "site.json: key \"return_air_temp\": value -32769 is outside -32768 to 32767"},
        {R"({"24": 40000})", "site.json: key \"24\": value 40000 is outside -32768 to 32767"},
        {R"({"1": 23.5})", "site.json: key \"1\": the value must be a whole number"},
        {R"({"1": "240"})", "site.json: key \"1\": the value must be a whole number"},
        {R"({"1": true})", "site.json: key \"1\": the value must be a whole number"},
        {R"({"1": null})", "site.json: key \"1\": the value must be a whole number"},
        {R"({"22": 1, "return_air_temp": 2})",
         "site.json: key \"return_air_temp\": register 22 is already given by key \"22\""},
        {R"({"1": 1, "1": 2})", "site.json: not valid JSON: Line 1, Column 10: Duplicate key: '1'"},
        {"{\"1\": " + std::string(1001, '[') + std::string(1001, ']') + "}",
         "site.json: not valid JSON: Line 1, Column 1006: nested too deeply to read"},
    };
    for (const Case& c : cases) {
        const std::string message = errorOf(c.text);
        // rfind starting at position 0 can only match at the start, so a result of 0 means the
        // expected text is a prefix.
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.text << "\n  gave: " << message;
    }
}

TEST(RegistersFile, AMissingFileIsNamed)
{
    try {
        loadRegistersFile("/nonexistent/registers.json");
        FAIL() << "read a missing file";
    } catch (const std::runtime_error& error) {
        // The system's text for the open failure follows the path.
        EXPECT_STREQ(error.what(),
                     "/nonexistent/registers.json: cannot open: No such file or directory");
    }
}

TEST(RegistersFile, TheSimulatorStartsFromTheFileOverItsDefaults)
{
    // Register 22 is given as -52 and read back through a short cast. The power_fault field is
    // register 55.
    TemporaryFile file(R"({"return_air_temp": -52, "62": 777, "power_fault": 1})");
    SimulatorOptions options;
    options.scenario = "static";
    options.registersFile = file.path();
    Simulator simulator(options);
    EXPECT_EQ(static_cast<short>(simulator.unit().get(22)), -52);
    EXPECT_EQ(simulator.unit().get(62), 777);
    EXPECT_EQ(simulator.unit().get(55), 1);
    // Registers the file leaves alone keep the defaults of a running unit.
    EXPECT_EQ(simulator.unit().get(13), 170);
    EXPECT_EQ(simulator.unit().get(1), 240);
}

TEST(RegistersFile, TheSimulatorRefusesABadFileWithItsName)
{
    TemporaryFile file(R"({"floor_water": 1})");
    SimulatorOptions options;
    options.registersFile = file.path();
    try {
        Simulator simulator(options);
        FAIL() << "took a bad file";
    } catch (const std::runtime_error& error) {
        // The message names the real file path, not a fixed name.
        EXPECT_EQ(std::string(error.what()),
                  file.path() + ": key \"floor_water\": neither a register number nor a field of "
                                "the unit record");
    }
}

TEST(RegistersFile, TheExampleFileLoads)
{
    // QUORLAX_SOURCE_DIR must expand to a string literal for this concatenation to compile.
    const auto registers = loadRegistersFile(QUORLAX_SOURCE_DIR "/examples/registers-demo.json");
    EXPECT_EQ(registers.at(22), 251);
    EXPECT_EQ(registers.at(45), 100);
}

}  // namespace
