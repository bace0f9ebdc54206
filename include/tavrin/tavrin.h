#pragma once

// Every public header: everything a user program or strategy library needs of the API.

#include "tavrin/data_api.h"
#include "tavrin/data_frame.h"
#include "tavrin/data_table.h"
#include "tavrin/download_server_api.h"
#include "tavrin/export.h"
#include "tavrin/price_util.h"
#include "tavrin/print.h"
#include "tavrin/progress_timer.h"
#include "tavrin/strategy_api.h"
#include "tavrin/time_util.h"
#include "tavrin/value_field.h"
#include "tavrin/value_types.h"
