"""Traversal symbols of the stand-in host package."""

from enum import Enum


class InternalTraversal(Enum):
    """Visit symbols named in traversal lists ((attribute name, symbol) pairs)."""

    dp_has_cache_key = "HC"
    dp_clauseelement = "CE"
    dp_clauseelement_list = "CL"
    dp_clauseelement_tuple = "CT"
    dp_memoized_select_entities = "ME"
    dp_annotations_key = "AK"
    dp_plain_obj = "PO"
    dp_string = "S"
    dp_anon_name = "AN"
    dp_propagate_attrs = "PA"
    dp_boolean = "B"
    dp_named_ddl_element = "DD"
