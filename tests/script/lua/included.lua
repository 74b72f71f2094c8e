included_value = 42
