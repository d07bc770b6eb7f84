/*
 * Defines the bases' virtual destructors, through which deleting by a base pointer destroys the
 * whole object.
 */
#include "DatabasePluginInfo.hpp"

GeneralDatabasePluginInfo::~GeneralDatabasePluginInfo() = default;
CommonDatabasePluginInfo::~CommonDatabasePluginInfo() = default;
EngineDatabasePluginInfo::~EngineDatabasePluginInfo() = default;
MDServerDatabasePluginInfo::~MDServerDatabasePluginInfo() = default;
