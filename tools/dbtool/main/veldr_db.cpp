// veldr_db.cpp: the database tool's program (veldr-db).
#include "dbtool/dbtool.h"

int main(int argc, char** argv) { return dbtool::Main(argc, argv); }
