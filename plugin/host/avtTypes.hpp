// Enumerations shared by readers and the host.
#pragma once

enum avtMeshType {
    AVT_RECTILINEAR_MESH = 0,
    AVT_UNKNOWN_MESH
};

enum avtCentering {
    AVT_NODECENT = 0,
    AVT_UNKNOWN_CENT
};
