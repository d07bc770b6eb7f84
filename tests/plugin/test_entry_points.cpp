// The plug-in's outward face: entry points, identity, extensions and the
// database that SetupDatabase builds.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "avtSTSDFileFormat.hpp"
#include "avtSTSDFileFormatInterface.hpp"
#include "plugin_fixture.hpp"

using testfiles::Layout;
using testfiles::TempDir;

// Looks at the plug-in from outside: first the information objects its entry points hand out, then
// the table of readers that opening a list of files builds. The opening tests write small
// snapshots into a temporary directory, open them through the plug-in and inspect the readers by
// time step and block. All these files hold valid data, so a null database can only come from the
// block count.
TEST(EntryPoints, IdentityIsTheSameOnEverySide)
{
    standin::Plugin &p = plugin();
    EXPECT_EQ(p.hostVersion(), "1.11.1");

    // The engine and metadata-server objects reach the general operations
    // through their virtual bases.
    GeneralDatabasePluginInfo *sides[] = {&p.general(), &p.engine(), &p.mdserver()};
    for (GeneralDatabasePluginInfo *info : sides) {
        EXPECT_STREQ(info->GetName(), "QuorV2");
        EXPECT_STREQ(info->GetVersion(), "1.0");
        EXPECT_STREQ(info->GetID(), "QuorV2_1.0");
        // Both sides become strings because comparing the bare pointers would compare addresses.
        // Name, version and ID must change together: "QuorV2" + "_" + "1.0" gives "QuorV2_1.0".
        EXPECT_EQ(std::string(info->GetID()),
                  std::string(info->GetName()) + "_" + info->GetVersion());
        EXPECT_TRUE(info->EnabledByDefault());
        EXPECT_FALSE(info->HasWriter());
    }
    CommonDatabasePluginInfo *common[] = {&p.engine(), &p.mdserver()};
    for (CommonDatabasePluginInfo *info : common) {
        EXPECT_EQ(info->GetDatabaseType(), DB_TYPE_STSD);
        EXPECT_EQ(static_cast<int>(info->GetDatabaseType()), 0);
        EXPECT_EQ(info->GetDefaultExtensions(), (std::vector<std::string>{"qqqd", "quor"}));
    }
    EXPECT_EQ(p.engine().GetWriter(), nullptr);
    p.mdserver().dummy();
}

TEST(EntryPoints, EachCallMakesANewObject)
{
    using General = GeneralDatabasePluginInfo *(*)();
    auto get = reinterpret_cast<General>(plugin().symbol("GetGeneralInfo"));
    // Each result is owned by the caller. If both calls returned one object, the two smart
    // pointers would delete it twice.
    std::unique_ptr<GeneralDatabasePluginInfo> a(get()), b(get());
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a.get(), b.get());
}

TEST(EntryPoints, FilesAreRecognisedByTheirExtensions)
{
    // The match is case-sensitive and the extension must come last, after a full stop: "qqqd" and
    // "out/0001qqqd" have none, and "0001.qqqd.bak" ends in something else.
    const std::pair<const char *, bool> cases[] = {
        {"Data/0000.qqqd", true}, {"run.quor", true},     {"0001.qqq", false},
        {"qqqd", false},          {"0001.QQQD", false},   {"0001.qqqd.bak", false},
        {"out/0001qqqd", false},  {"/a/b/c/0123.qqqd", true},
    };
    for (const auto &[name, expected] : cases)
        EXPECT_EQ(plugin().recognises(name), expected) << name;
}

namespace {

// Files 0001.qqqd .. 000n.qqqd, whose cycles tell them apart.
std::vector<std::string> numberedFiles(const TempDir &dir, int n)
{
    const auto s = testfiles::randomSnapshot({2, 2, 2});
    std::vector<std::string> names;
    // The names keep their four digits only while n is at most 9.
    for (int i = 1; i <= n; ++i) {
        names.push_back(dir.file("000" + std::to_string(i) + ".qqqd"));
        testfiles::write(names.back(), s, Layout::Precision8);
    }
    return names;
}

}  // namespace

TEST(SetupDatabase, BuildsWholeTimeStepsInRowOrder)
{
    TempDir dir;
    const auto names = numberedFiles(dir, 5);
    standin::Database db = plugin().open(names, 2);
    ASSERT_TRUE(db.valid());
    // Five files at two per step make two whole steps (5 / 2 = 2); the fifth file is left out.
    ASSERT_EQ(db.timesteps(), 2);
    avtSTSDFileFormatInterface *table = db.raw().GetFileFormatInterface();
    EXPECT_EQ(table->GetNBlocks(), 2);
    for (int t = 0; t < 2; ++t)
        for (int b = 0; b < 2; ++b) {
            EXPECT_EQ(table->GetFormat(t, b)->GetFilename(), names[t * 2 + b]);
            EXPECT_STREQ(table->GetFormat(t, b)->GetType(), "QuorV2");
        }
    EXPECT_EQ(db.cycle(0), 1);
    // A step reports the cycle of its first block: step 1 holds 0003.qqqd and 0004.qqqd, so it
    // gives 3.
    EXPECT_EQ(db.cycle(1), 3);
}

TEST(SetupDatabase, OneFileIsOneTimeStep)
{
    TempDir dir;
    const auto names = numberedFiles(dir, 1);
    standin::Database db = plugin().open(names, 1);
    ASSERT_TRUE(db.valid());
    EXPECT_EQ(db.timesteps(), 1);
    EXPECT_EQ(db.raw().GetFileFormatInterface()->GetNBlocks(), 1);
    EXPECT_NE(db.mesh(), nullptr);
}

TEST(SetupDatabase, ABlockCountBelowOneGivesNoDatabase)
{
    TempDir dir;
    const auto names = numberedFiles(dir, 2);
    for (int blocks : {0, -1})
        EXPECT_FALSE(plugin().open(names, blocks).valid()) << blocks;
}

TEST(SetupDatabase, ReadersKeepTheirFilesOpen)
{
    TempDir dir;
    const auto s = testfiles::randomSnapshot({2, 3, 2});
    const std::string name = dir.file("0004.qqqd");
    testfiles::write(name, s, Layout::Precision8);
    standin::Database db = openOne(name);
    // On POSIX systems a removed file stays readable through a descriptor that is already open. A
    // reader that waited for the first request before opening its file would find nothing here.
    std::filesystem::remove(name);
    auto density = db.var("Fluid/Density");
    ASSERT_NE(density, nullptr);
    EXPECT_EQ(testfiles::values(density), s.blocks[0]);
}
