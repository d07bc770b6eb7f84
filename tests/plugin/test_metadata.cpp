// The description of a snapshot: one mesh, eleven scalars, seven
// expressions, the same for every reader.
#include <gtest/gtest.h>

#include "plugin_fixture.hpp"

using testfiles::Layout;
using testfiles::TempDir;

namespace {

// Compares the description a reader gives with a complete list of what it should contain, then
// checks that list against the variables actually served. Entries are compared by position, so
// their order counts: the stored fields come first, then the three current components. Enum values
// are also checked as numbers, since a separately compiled plug-in shares the number with its
// host, not the name. A failed ASSERT here leaves only this helper, and the calling test carries
// on.
void expectFullDescription(const avtDatabaseMetaData &md)
{
    ASSERT_EQ(md.GetNumMeshes(), 1);
    const avtMeshMetaData &mesh = md.GetMesh(0);
    EXPECT_EQ(mesh.name, "Mesh");
    EXPECT_EQ(mesh.meshType, AVT_RECTILINEAR_MESH);
    EXPECT_EQ(static_cast<int>(mesh.meshType), 0);
    EXPECT_EQ(mesh.spatialDimension, 3);
    EXPECT_EQ(mesh.topologicalDimension, 3);
    EXPECT_EQ(mesh.numBlocks, 1);

    std::vector<std::string> scalars = storedNames();
    scalars.insert(scalars.end(), currentNames().begin(), currentNames().end());
    ASSERT_EQ(md.GetNumScalars(), 11);
    for (int i = 0; i < 11; ++i) {
        const avtScalarMetaData &v = md.GetScalar(i);
        EXPECT_EQ(v.name, scalars[i]);
        EXPECT_EQ(v.meshName, "Mesh");
        EXPECT_EQ(v.centering, AVT_NODECENT);
        EXPECT_EQ(static_cast<int>(v.centering), 0);
        EXPECT_FALSE(v.hasDataExtents);
        EXPECT_FALSE(v.treatAsASCII);
    }

    // In the table below type 1 marks a scalar expression and type 2 a vector.
    struct Want {
        const char *name;
        int type;
        const char *definition;
    };
    const Want expressions[] = {
        {"Velocity", 2, "{<Velocity/V_x>,<Velocity/V_y>,<Velocity/V_z>}"},
        {"Magnetic_Field", 2, "{<Magnetic_Field/B_x>,<Magnetic_Field/B_y>,<Magnetic_Field/B_z>}"},
        {"Velocity/|V|", 1, "sqrt(<Velocity/V_x>^2+<Velocity/V_y>^2+<Velocity/V_z>^2)"},
        {"Magnetic_Field/|B|", 1,
         "sqrt(<Magnetic_Field/B_x>^2+<Magnetic_Field/B_y>^2+<Magnetic_Field/B_z>^2)"},
        // The second stored field is the temperature: times the density it
        // is the gas pressure.
        {"Fluid/Pressure", 1, "<Fluid/Energy> * <Fluid/Density>"},
        {"Current", 2, "{<Current/J_x>, <Current/J_y>, <Current/J_z>}"},
        {"Current/|J|", 1, "sqrt(<Current/J_x>^2 + <Current/J_y>^2 + <Current/J_z>^2)"},
    };
    ASSERT_EQ(md.GetNumExpressions(), 7);
    for (int i = 0; i < 7; ++i) {
        const Expression &e = md.GetExpression(i);
        EXPECT_EQ(e.GetName(), expressions[i].name);
        EXPECT_EQ(static_cast<int>(e.GetType()), expressions[i].type) << e.GetName();
        // Definitions are compared as text, spaces included: the velocity and field entries have
        // none after their commas, the current ones do.
        EXPECT_EQ(e.GetDefinition(), expressions[i].definition) << e.GetName();
    }
}

}  // namespace

TEST(MetaData, ListsInOrderForEveryLayout)
{
    TempDir dir;
    for (Layout layout : {Layout::Precision8, Layout::Precision4, Layout::Older}) {
        // Every round writes to the same name; the previous round's database has been closed by
        // then, as it lives only inside the loop body.
        const std::string name = dir.file("0002.qqqd");
        testfiles::write(name, testfiles::randomSnapshot({2, 3, 4}), layout);
        standin::Database db = openOne(name);
        expectFullDescription(db.metadata());
    }
}

TEST(MetaData, SameForAReaderWhoseFileDidNotOpen)
{
    TempDir dir;
    // Such a reader answers null for every variable, yet still lists them all, so the description
    // cannot depend on anything read from the file.
    standin::Database db = openOne(dir.file("missing.qqqd"));
    expectFullDescription(db.metadata());
}

// Every expression refers only to variables that the reader serves.
TEST(MetaData, ExpressionsReferToServedVariables)
{
    TempDir dir;
    const std::string name = dir.file("0002.qqqd");
    testfiles::write(name, testfiles::randomSnapshot({2, 2, 2}), Layout::Precision8);
    standin::Database db = openOne(name);
    const avtDatabaseMetaData &md = db.metadata();
    for (int i = 0; i < md.GetNumExpressions(); ++i) {
        const std::string &def = md.GetExpression(i).GetDefinition();
        // Walks through each name between angle brackets. In "{<Current/J_x>, ..." the brackets
        // are at 1 and 13, so the name starts at 2 and has 13 - 1 - 1 = 11 characters.
        for (std::size_t open = def.find('<'); open != std::string::npos;
             open = def.find('<', open + 1)) {
            const std::string var = def.substr(open + 1, def.find('>', open) - open - 1);
            // A name the reader does not know throws instead of giving null, so a misspelt
            // reference also fails the test, by way of the exception.
            EXPECT_NE(db.var(var), nullptr) << var;
        }
    }
}
