#include "QuorV2PluginInfo.hpp"
#include "avtGenericDatabase.hpp"
#include "avtQuorV2FileFormat.hpp"
#include "avtSTSDFileFormatInterface.hpp"

QuorV2CommonPluginInfo::~QuorV2CommonPluginInfo() = default;

DatabaseType QuorV2CommonPluginInfo::GetDatabaseType()
{
    return DB_TYPE_STSD;
}

std::vector<std::string> QuorV2CommonPluginInfo::GetDefaultExtensions()
{
    return {"qqqd", "quor"};
}

// One reader per file, nBlock files per time step; names beyond the last
// whole time step are ignored. Each reader opens its file and reads its
// header as it is created. A block count below 1 gives no database.
avtGenericDatabase *QuorV2CommonPluginInfo::SetupDatabase(const char *const *list, int nList,
                                                          int nBlock)
{
    if (nBlock < 1 || nList < 0 || (list == nullptr && nList > 0))
        return nullptr;
    const int nTimestep = nList / nBlock;
    auto **readers = new avtSTSDFileFormat **[nTimestep];
    for (int i = 0; i < nTimestep; ++i) {
        readers[i] = new avtSTSDFileFormat *[nBlock];
        for (int j = 0; j < nBlock; ++j)
            readers[i][j] = new avtQuorV2FileFormat(list[i * nBlock + j]);
    }
    auto *interface = new avtSTSDFileFormatInterface(readers, nTimestep, nBlock);
    return new avtGenericDatabase(interface);
}
