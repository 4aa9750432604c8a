// The SNMP settings as the site file's strict reader and the outlet read
// them: the example of examples/site/snmp.json as written, and errors that
// name the file, the value's line and the member.

#include "E2eSupport.h"
#include "site/SiteFile.h"
#include "snmp/SnmpSettings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// If the example file is missing, the result is empty text.
std::string exampleText()
{
    std::ifstream file(std::string(QUORLAX_SOURCE_DIR) + "/examples/site/snmp.json");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string siteWithSnmp(const std::string& snmp)
{
    return "{\n\"lines\": [{\"name\": \"line 1\", \"tcp\": {\"host\": \"127.0.0.1\", \"port\": 1},"
           " \"units\": [{\"dataId\": 1, \"slave\": 1, \"config\": {}}]}],\n\"snmp\": " +
           snmp + "\n}\n";
}

TEST(SnmpSettings, TheExampleIsReadAsItIsExplained)
{
    ScratchDir scratch;
    // The expected passphrases lack the files' trailing newline. The files are found in the
    // directory passed as readSnmpSettings' second argument.
    scratch.write("noc-auth.txt", "auth phrase one\n");
    scratch.write("noc-priv.txt", "priv phrase two\n");
    const std::string path = scratch.write("site.json", siteWithSnmp(exampleText()));
    // The site reader accepts the snmp section whole; readSnmpSettings then interprets it on its
    // own.
    const SiteLayout layout = readSiteFile(path);
    const SnmpSettings settings = readSnmpSettings(layout.snmp, scratch.path());
    ASSERT_TRUE(settings.listen);
    EXPECT_EQ(settings.listen->host, "0.0.0.0");
    EXPECT_EQ(settings.listen->port, 1161);
    EXPECT_EQ(settings.communities, std::vector<std::string>{"noc-read"});
    ASSERT_EQ(settings.users.size(), 1u);
    EXPECT_EQ(settings.users[0].authPassPhrase, "auth phrase one");
    EXPECT_EQ(settings.users[0].privPassPhrase, "priv phrase two");
    ASSERT_EQ(settings.receivers.size(), 2u);
    EXPECT_EQ(settings.receivers[0].key(), "trap v2c 192.0.2.10:162");
    EXPECT_EQ(settings.receivers[1].key(), "inform v3 noc@192.0.2.11:162");
    EXPECT_EQ(settings.receivers[1].peerName(), "udp:192.0.2.11:162");
    // This holds because the second receiver is an inform receiver.
    EXPECT_TRUE(settings.sendsInforms());
}

TEST(SnmpSettings, AnErrorNamesTheFileTheValuesLineAndTheMember)
{
    ScratchDir scratch;
    const std::string path = scratch.write(
        "site.json", siteWithSnmp("{\n  \"receivers\": [\n    {\"address\": \"a b\"}\n  ]\n}"));
    const SiteLayout layout = readSiteFile(path);
    // readSiteFile took this file without error, so the bad address is caught only here, with a
    // message that names the path, the line and the member.
    try {
        readSnmpSettings(layout.snmp, scratch.path());
        FAIL() << "a bad address was taken";
    } catch (const SnmpSettingsError& error) {
        EXPECT_EQ(std::string(error.what()),
                  path + ":5: snmp.receivers[0].address: \"a b\" is no host name or address; "
                         "give HOST, HOST:PORT, [IPv6] or [IPv6]:PORT");
    }
}

}  // namespace
