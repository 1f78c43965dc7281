// isam_link.h: what the SQL front end needs of the ISAM layer. The front end
// now reaches it through the ISAM interface itself (ISAM_OpenTable,
// ISAM_CloseTable, ISAM_UserName in "sql/isam.h"); this header stays so that
// code naming the ISAM types through it keeps building.
#pragma once

#include "sql/isam.h"
